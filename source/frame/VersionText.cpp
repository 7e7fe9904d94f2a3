#include "frame/VersionText.h"

#include "log/LogUtil.h"
#include "platform/Platform.h"

namespace zel {
namespace {

std::string FileVersionText() {
    platform::FileVersion version;
    if (!platform::ReadFileVersion(platform::ModulePath(), version)) return std::string();
    return FormatString("%u.%u.%u.%u", version.major, version.minor, version.patch, version.tweak);
}

std::string BuildVersionText() {
    return std::string("ZELClient ") + FileVersionText() + " Release" + ", " + "for " + platform::PlatformName() +
           ", " + FormatString("Built on %s,  %s", __DATE__, __TIME__);
}

}  // namespace

std::string VersionText() {
    // The module file does not change while it is loaded: read it once.
    static const std::string text = BuildVersionText();
    return text;
}

}  // namespace zel
