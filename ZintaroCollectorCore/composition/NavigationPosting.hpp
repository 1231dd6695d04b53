#pragma once
// The production poster of one preparation request or run: the navigation's event poster
// over the X display's desktop services.

#include <memory>

#include "navigation/NavigationEventPosting.hpp"

namespace zintaro {

std::shared_ptr<NavigationEventPosting> makeX11NavigationEventPoster();

}  // namespace zintaro
