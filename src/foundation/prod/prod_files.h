// Names of the installation's folders and files, in one place: the product
// home below VRX_HOME and the database server's installation. Linux names:
// no ".exe" suffix, '/' between names.
#pragma once

namespace prodfiles {

// Folders below the product home.
inline constexpr const char* kBin = "bin";
inline constexpr const char* kDbutil = "dbutil";  // below bin
inline constexpr const char* kUtil = "util";      // below bin
inline constexpr const char* kStolvar = "stolvar";
inline constexpr const char* kEtc = "etc";
inline constexpr const char* kLib = "lib";

// Files below etc.
inline constexpr const char* kRelease = "release";
inline constexpr const char* kSchemaVersion = "dbschema.ver";
inline constexpr const char* kPatches = "patches.txt";
inline constexpr const char* kCopyright = "copyright";
inline constexpr const char* kDbmsAuthent = "DBMS_AUTHENT";
inline constexpr const char* kLocaleMap = "etc/vrx_locales.map";
inline constexpr const char* kInstallPrefs = "vrx.ini";

// Files below lib.
inline constexpr const char* kBuildnum = "buildnum";
inline constexpr const char* kDefaultDbms = "DEFAULT_DBMS";

// The user's preference file in the home directory.
inline constexpr const char* kUserPrefs = "vrx.ini";

// The database server's installation (STOLVARDIR): its bin folder and the
// status utility that reports the version.
inline constexpr const char* kServerBin = "bin";
inline constexpr const char* kServerStatus = "twstat";

}  // namespace prodfiles
