// The shipped program's update values, fixed when it was built. Kept alone in its library so that a
// test-only program can link its own `update_build` instead.
#include "features/updates/core/build_identity.hpp"

#include "tovel_update_constants.hpp"

namespace tovel::updates {

const UpdateBuild& update_build() {
  static const UpdateBuild build{
      TOVEL_BUILD_VERSION_TEXT,
      packaging_kind_named(TOVEL_BUILD_PACKAGING),
      TOVEL_UPDATE_ORIGIN,
      TOVEL_WEBSITE_ORIGIN,
      TOVEL_UPDATE_PUBLIC_KEY,
  };
  return build;
}

}  // namespace tovel::updates
