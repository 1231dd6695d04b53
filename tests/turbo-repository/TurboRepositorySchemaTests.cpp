#include "TurboRepositoryTestSupport.hpp"
using namespace zintaro;
using namespace zintaro::testing;
