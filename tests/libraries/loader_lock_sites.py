#!/usr/bin/env python3
"""The built libraries' calls that take (or may take) the dynamic loader's lock, each at a
reviewed place.

A thread that loads a library holds the loader's lock while that library's constructors run, and
the bank plug-in's constructors call C_Initialize, which waits for the PKCS#11 library's lock. So
nothing may wait for the loader's lock under the library lock, the object API's cache lock or a
lock their holders wait for. The C library takes the loader's lock when a thread first uses a
thread_local with a destructor, when a library is opened, closed or searched, when a
character-set module is opened or dropped (iconv, wide-character conversions), when a name-service
module is opened and when the unwinder is opened for backtrace or thread cancellation. This test
lists every call of the libraries to those functions, and every function-local static's guard
(its initialiser runs under the guard), by the source line that addr2line gives (the same in every
build type, inlined or not), and fails on one that stands at no reviewed place below: a new one
must be reviewed first.

Usage: loader_lock_sites.py SOURCE_DIR LIBRARY...
"""
import os
import re
import subprocess
import sys

# Never: a thread's first use registers the destructor under the loader's lock.
FORBIDDEN = {"__cxa_thread_atexit", "__cxa_thread_atexit_impl"}

# Where each call may stand: source file and a text of its statement (the line addr2line names or
# one of the few before it). Why each is safe:
#   load      runs while the library loads, by the thread that holds the loader's lock already;
#   key work  runs only while one key's work holds its locks (the key's store lock, the shared
#             sessions' lock) or none: no code under the loader's lock, and no holder of the
#             library lock or the cache lock, waits for those;
#   outside   runs with no lock of ours held;
#   static    a static whose initialiser opens nothing and registers no thread_local.
PINPAD = "KavroPinpad.cpp"  # key work: the PIN pad library, for a dialog in this process
ALLOWED = {
    "dlopen": [(PINPAD, "::dlopen(name, RTLD_LAZY | RTLD_NODELETE)"),
               ("P11Inter.cpp", "m_hModule = ::dlopen(path")],  # load, later outside
    "dlsym": [(PINPAD, "::dlsym(library, name)"),
              ("P11Inter.cpp", "::dlsym(m_hModule, ")],  # load, later outside
    "dlclose": [(PINPAD, "::dlclose(library)"), (PINPAD, "::dlclose(opened)"),
                ("P11Inter.cpp", "::dlclose(m_hModule)")],  # unload
    # key work: the key's display texts, the bank's form data
    "iconv_open": [("TextConvert.cpp", "cd_(iconv_open(to, from))")],
    "iconv_close": [("TextConvert.cpp", "iconv_close(cd_)")],
    # key work: the certificate names of a signature, in the locale's character set
    "wcrtomb": [("SignPluginNames.cpp", "std::wcrtomb(piece, c, &state)")],
    # load (and outside, should the provider context have failed then)
    "OSSL_PROVIDER_load": [("OsslCipher.cpp", "OSSL_PROVIDER_load(ctx, ")],
    "OPENSSL_init_crypto": [("OsslCipher.cpp", "OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG")],
    "OSSL_PROVIDER_unload": [("OsslCipher.cpp", "OSSL_PROVIDER_unload(made->")],  # unload
    # load: a registration waits for the fork lock, which a forking thread holds while its
    # handlers wait for the library lock
    "__pthread_atfork": [("krwapi.cpp", "pthread_atfork(nullptr, nullptr, ForgetProcessId)"),
                         ("EntryCalls.cpp", "g_forkHandlers = pthread_atfork("),
                         ("ObjectGlobals.cpp", "g_forkHandlers = pthread_atfork("),
                         ("KeyOfCall.cpp", "g_forkHandlers ="),
                         ("P11Inter.cpp", "g_forkHandler = pthread_atfork(")],
    "__cxa_guard_acquire": [  # static
        ("EmployeesTable.cpp", "static const EmployeeTable table = BuildTable()"),
        ("TokenCipher.cpp", "static Kavro::CAlgCipher engine("),
        ("P11Frame.cpp", "static const KAVROT_FUNCTION_LIST* const table"),
        ("m_sm3.cpp", "static const EVP_MD* const record = build_record()"),
        ("e_sm4.cpp", "static const EVP_CIPHER* const record = build_record("),
        ("sm2_ossl.cpp", "static const EC_KEY_METHOD* const method"),
        ("sm2_key.cpp", "static const EC_GROUP* const group"),
        ("sm3.cpp", "static const bool has = __builtin_cpu_supports(")],
}
ALLOWED["pthread_atfork"] = ALLOWED["__pthread_atfork"]
# Calls that stand nowhere yet.
for name in ("dlmopen dlvsym dladdr dladdr1 dlinfo OSSL_PROVIDER_try_load wcstombs mbstowcs "
             "mbrtowc wcsrtombs mbsrtowcs wctomb mbtowc setlocale newlocale getpwnam getpwuid "
             "getpwnam_r getpwuid_r getgrnam getgrgid getgrnam_r getgrgid_r getaddrinfo "
             "gethostbyname gethostbyname_r getservbyname getlogin getlogin_r initgroups "
             "backtrace pthread_cancel pthread_exit").split():
    ALLOWED[name] = []
WATCHED = FORBIDDEN | set(ALLOWED)
CALL = re.compile(r"^\s*([0-9a-f]+):\s+(?:call|jmp)\s+[0-9a-f]+ <([^>@+]+)(?:@plt)?>$")
# How many lines before the one named a statement may begin.
STATEMENT_LINES = 12


def sites(library):
    """(symbol, source path, line) of every watched call in the library."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", library], check=True,
                             capture_output=True, text=True).stdout
    calls = []
    for line in listing.splitlines():
        m = CALL.match(line)
        if m and m.group(2) in WATCHED:
            calls.append((m.group(1), m.group(2)))
    if not calls:
        return []
    lines = subprocess.run(["addr2line", "-a", "-i", "-e", library] +
                           ["0x" + address for address, _ in calls],
                           check=True, capture_output=True, text=True).stdout.splitlines()
    # Per address: the address, then its places, innermost first.
    places = []
    for i, line in enumerate(lines):
        if re.match(r"^0x[0-9a-f]+$", line):
            path, _, number = lines[i + 1].split(" ")[0].rpartition(":")
            places.append((path, int(number) if number.isdigit() else 0))
    return [(symbol,) + place for (_, symbol), place in zip(calls, places)]


def statement(source_dir, path, number):
    """The named line and the few before it, from this source tree (the build may have been
    compiled elsewhere: the longest end of its path found here is taken)."""
    parts = os.path.normpath(path).split(os.sep)
    for start in range(len(parts)):
        candidate = os.path.join(source_dir, *parts[start:])
        if os.path.isfile(candidate):
            with open(candidate, encoding="utf-8", errors="replace") as f:
                text = f.read().splitlines()
            return "\n".join(text[max(0, number - STATEMENT_LINES):number])
    return None


def main(source_dir, libraries):
    failures = []
    for library in libraries:
        for symbol, path, number in sorted(set(sites(library))):
            where = f"{library}: {os.path.basename(path)}:{number}"
            if symbol in FORBIDDEN:
                failures.append(f"{where} registers a thread_local with a destructor")
                continue
            text = statement(source_dir, path, number)
            if text is None:
                failures.append(f"{where} calls {symbol}; its source is not in {source_dir}")
            elif not any(os.path.basename(path) == file and snippet in text
                         for file, snippet in ALLOWED[symbol]):
                failures.append(f"{where} calls {symbol}, at no reviewed place")
    for failure in failures:
        print(failure)
    print(f"{len(failures)} unreviewed call(s) in {len(libraries)} libraries")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
