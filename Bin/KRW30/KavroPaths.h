// Every run-time path and name of the system, and the maker's USB vendor id.
// The product reads and writes exactly these places; nothing overrides them at run time.
#ifndef KAVRO_PATHS_H
#define KAVRO_PATHS_H

#include <cstdint>

namespace KavroPaths {

// Installation directory (with its trailing slash) and what lives in it.
inline constexpr const char kInstallDir[] = "/opt/apps/com.qvt.uosrnb/files/bin/";
inline constexpr const char kFontFile[] = "/opt/apps/com.qvt.uosrnb/files/bin/FontLib.map";
inline constexpr const char kPinpadStartScript[] =
    "/opt/apps/com.qvt.uosrnb/files/bin/openPinpadDaemon.sh";
inline constexpr const char kDaemonSettingsFile[] =
    "/opt/apps/com.qvt.uosrnb/files/bin/.RNBCfg_QVT.ini";
inline constexpr const char kCacheTimeSettingsFile[] =
    "/opt/apps/com.qvt.uosrnb/files/bin/.KavroCacheTime_RNB.ini";
inline constexpr const char kPinpadLanguageFile[] =
    "/opt/apps/com.qvt.uosrnb/files/bin/.VKMQKeyManagerLanguage.ini";
inline constexpr const char kPinpadTipsFile[] = "/opt/apps/com.qvt.uosrnb/files/bin/.VKMQCfg_QVT.ini";
// Provisioning values (section "Provision"); never traced.
inline constexpr const char kProvisionFile[] =
    "/opt/apps/com.qvt.uosrnb/files/bin/.KavroProvision_RNB.ini";
// Origins of the bank's pages, one a line, whose pages the NPAPI plug-in gives its scriptable
// object (installed empty: no page until the bank lists its own).
inline constexpr const char kNpPluginOriginsFile[] =
    "/opt/apps/com.qvt.uosrnb/files/bin/.KavroNPOrigins_RNB.list";

// The bank's home page, which the PIN pad opens in the browser when a key arrives (the daemon's
// setting "HomePage" = 1).
inline constexpr const char kBankHomePage[] = "https://ebank.example.com/";

// Deliverables name each other by bare file name (found on the loader's search path).
inline constexpr const char kTokenLibrary[] = "libW5Token_RNB.so";
inline constexpr const char kP11Library[] = "libW5P11_RNB.so";
inline constexpr const char kPinpadLibrary[] = "libW5Pinpad_RNB.so";
inline constexpr const char kBankPlugin72[] = "librnbsQVTK72.so";
inline constexpr const char kBankPlugin73[] = "librnbsQVTK73.so";

// Directory of the run-time files; sockets and locks are "<kTmpDir>/.<name>.<extension>".
inline constexpr const char kTmpDir[] = "/tmp";

// Device monitor daemon.
inline constexpr const char kDaemonLockFile[] = "/tmp/ZizeWatch_RNB.lock";
inline constexpr const char kControlSocketName[] = "QVT_RNB";   // /tmp/.QVT_RNB.sock
inline constexpr const char kControlSocket[] = "/tmp/.QVT_RNB.sock";
inline constexpr const char kKeySocketFormat[] = "/tmp/.QVT_RNB_%d.sock";  // slot id
inline constexpr const char kSocketExtension[] = "sock";
inline constexpr const char kDeviceLockExtension[] = "sem";  // /tmp/.<device name>.sem

// PIN pad daemon: one per user, whose socket and single-instance lock lie in a folder where only
// that user can create names (lib/include/PinpadFolder.h): the user's runtime folder, the one
// kRuntimeDirVariable names or /run/user/<uid>, else a folder of the user's own in /tmp,
// /tmp/.KavroPinPad_RNB-<uid> (or /tmp/.KavroPinPad_RNB-<uid>-XXXXXX when another's file holds
// that name).
inline constexpr const char kRuntimeDirVariable[] = "XDG_RUNTIME_DIR";
inline constexpr const char kUserRuntimeDirParent[] = "/run/user";
inline constexpr const char kPinpadFallbackDirPrefix[] = ".KavroPinPad_RNB-";  // in kTmpDir
inline constexpr const char kPinpadSocketName[] = ".KavroPinPad_RNB.sock";
inline constexpr const char kPinpadLockFileName[] = ".KavroPinPad_RNB.lock";
// The environment variable that names the descriptor of a daemon start's token to the processes
// of that start (lib/include/PinpadStart.h).
inline constexpr const char kPinpadStartVariable[] = "KAVRO_PINPAD_START_FD";

// Usage log: "%s/%s" of the two parts, then the two alternating files.
inline constexpr const char kUsageLogParent[] = "/tmp";
inline constexpr const char kUsageLogDirName[] = ".RNBZizeLog";
inline constexpr const char kUsageLogDir[] = "/tmp/.RNBZizeLog";
inline constexpr const char kUsageLogFile1[] = "vkmq_qvtkey_1.uklog";
inline constexpr const char kUsageLogFile2[] = "vkmq_qvtkey_2.uklog";

// Trace logs.
inline constexpr const char kDaemonTraceFile[] = "/tmp/Kavro_RNB.log";
inline constexpr const char kTokenTraceFile[] = "/tmp/KavroToken_RNB.log";
inline constexpr const char kP11TraceFile[] = "/tmp/KavroP11_RNB.log";
inline constexpr const char kBankSuperTraceFile[] = "/tmp/KavroLog_RNB_Super.log";
inline constexpr const char kBankTraceFile[] = "/tmp/librnbhQVT.log";
inline constexpr const char kNativeHostLogDir[] = "/tmp/rnb/";
inline constexpr const char kNativeHostLogName[] = "nativernb.log";

}  // namespace KavroPaths

// The maker's USB vendor id. Keys of this vendor id are the only ones the daemon opens; it is
// also the upper half of every named semaphore's System V key.
inline constexpr std::uint16_t KAVRO_USB_VENDOR_ID = 0x3A59;

#endif
