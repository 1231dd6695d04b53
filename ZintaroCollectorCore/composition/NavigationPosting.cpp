#include "composition/NavigationPosting.hpp"

#include "composition/ProductionServices.hpp"
#include "navigation/SystemNavigationEventPoster.hpp"
#include "platform/X11NavigationSystemServices.hpp"

namespace zintaro {

std::shared_ptr<NavigationEventPosting> makeX11NavigationEventPoster() {
    return std::make_shared<SystemNavigationEventPoster>(std::make_shared<X11NavigationSystemServices>(productionOwnEventLedger()));
}

}  // namespace zintaro
