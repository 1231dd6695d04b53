#pragma once
// The view model's export port (one definition, in the view model's ports).

#include "viewmodel/ViewModelPorts.hpp"
