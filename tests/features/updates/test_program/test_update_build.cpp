// The update values of tovel-test-updater, the test-only build of the headless program: the version
// and website are this build's, while the update address, the signing key and the packaging kind come
// from TOVEL_TEST_UPDATE_ORIGIN, TOVEL_TEST_UPDATE_KEY and TOVEL_TEST_PACKAGING, so an end-to-end test
// can point it at a loopback server and a key it has just made. The shipped program never links this.
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/updates/core/build_identity.hpp"
#include "tovel_update_constants.hpp"

namespace tovel::updates {

namespace {

std::string from_environment(const char* name, std::string_view built) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(built);
}

}  // namespace

const UpdateBuild& update_build() {
  static const UpdateBuild build{
      TOVEL_BUILD_VERSION_TEXT,
      packaging_kind_named(from_environment("TOVEL_TEST_PACKAGING", TOVEL_BUILD_PACKAGING)),
      from_environment("TOVEL_TEST_UPDATE_ORIGIN", TOVEL_UPDATE_ORIGIN),
      TOVEL_WEBSITE_ORIGIN,
      from_environment("TOVEL_TEST_UPDATE_KEY", TOVEL_UPDATE_PUBLIC_KEY),
  };
  return build;
}

}  // namespace tovel::updates
