// A plug-in file as a download leaves it in the user plug-in folder: signed for the version it
// is registered for. The test publisher signs it, with the build's signing tool and key, which a
// build whose system plug-in folder lies in the build tree trusts there (zv_signs_plugins).
#pragma once
#include <string>

#include "zvtest/zvtest.h"

namespace zvtest {

// Whether this test program can sign plug-ins that the hosts' channel client trusts.
inline bool CanSignPlugins() {
#if defined(ZV_TEST_PLUGIN_SIGN_TOOL) && defined(ZV_TEST_PLUGIN_SIGNING_KEY)
    return true;
#else
    return false;
#endif
}

// Writes from, signed for version ("a.b.c.d"), to `to`. False with the tool's output in error,
// or when this build has no trusted test key.
inline bool SignedPluginCopy(const std::string& from, const std::string& to, const std::string& version,
                             std::string* error = nullptr) {
#if defined(ZV_TEST_PLUGIN_SIGN_TOOL) && defined(ZV_TEST_PLUGIN_SIGNING_KEY)
    int status = -1;
    const std::string out = RunCommand(std::string("'") + ZV_TEST_PLUGIN_SIGN_TOOL + "' sign '" +
                                           ZV_TEST_PLUGIN_SIGNING_KEY + "' " + version + " '" + from + "' '" + to + "' 2>&1",
                                       &status);
    if (status == 0) return true;
    if (error) *error = out;
    return false;
#else
    (void)from, (void)to, (void)version;
    if (error) *error = "no trusted test key: the system plug-in folder lies outside the build tree";
    return false;
#endif
}

}  // namespace zvtest
