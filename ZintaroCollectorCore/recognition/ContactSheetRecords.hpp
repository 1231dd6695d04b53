#pragma once
// The records a contact sheet is built from and read back with: pixel rectangles of source
// frames and sheets, what a crop is read for, and where each crop sits on its sheet. They
// are turbo records and live with the turbo model, which depends only on support/ and
// storage/.

#include "turbo/model/TurboAutoreleaseBoundary.hpp"
#include "turbo/model/TurboCollectionModels.hpp"
