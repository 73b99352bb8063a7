// The update settings compiled into the program. The build defines both
// values (see CMakeLists.txt); nothing at run time can change them.
#include "update/update_commands.hpp"

#ifndef KESTRUM_UPDATE_MANIFEST_URL
#error "KESTRUM_UPDATE_MANIFEST_URL must be defined by the build"
#endif
#ifndef KESTRUM_UPDATE_PUBLIC_KEY
#error "KESTRUM_UPDATE_PUBLIC_KEY must be defined by the build"
#endif

namespace kestrum {

const UpdateSettings& product_update_settings() {
  static const UpdateSettings settings{
      .manifest_url = KESTRUM_UPDATE_MANIFEST_URL,
      .public_key_base64 = KESTRUM_UPDATE_PUBLIC_KEY,
      .now = system_now,
      .curl_program = "curl",
      .open_program = "xdg-open",
  };
  return settings;
}

}  // namespace kestrum
