#!/usr/bin/python3
"""nativernb as a real headless Chromium starts it: one native-messaging port per run from the
test extension's page, fake bank plug-ins beside the host (Chromium starts the host in the
directory of its manifest's path). Runs inside tests/tools/rnb-isolate --net-loopback."""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium_driver import Browser, refused_host_messages  # noqa: E402
from test_time import scaled  # noqa: E402  (tests/support, on the path)

HOST_NAME = "com.rnb.nativernb.test"
SKIP = 77


def reply(action, data):
    return {"action": action, "responseData": data}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nativernb", required=True)
    parser.add_argument("--fakebank-system", required=True)
    parser.add_argument("--fakebank-other", required=True)
    args = parser.parse_args()
    if not os.environ.get("RNB_TEST_ISOLATED"):
        print("starts a browser and writes /tmp/rnb: run through ctest")
        return SKIP

    work = tempfile.mkdtemp(prefix="browser.", dir="/tmp")
    host_dir = os.path.join(work, "host")
    os.makedirs(host_dir)
    host = os.path.join(host_dir, "nativernb")
    shutil.copy2(args.nativernb, host)
    shutil.copy(args.fakebank_system, os.path.join(host_dir, "librnbsQVTK72.so"))
    shutil.copy(args.fakebank_system, os.path.join(host_dir, "librnbsQVTK73.so"))
    shutil.copy(args.fakebank_other, os.path.join(host_dir, "librnbsDLVA41.so"))

    def control(text):
        with open(os.path.join(host_dir, "fakebank.conf"), "wb") as f:
            f.write(text.encode("utf-8"))

    failures = []

    def expect(what, got, wanted):
        if got != wanted:
            failures.append("%s:\n  got    %r\n  wanted %r" % (what, got, wanted))

    name = 'CN="Zhang San",O=中文银行,OU=a\\\\b||CN=b'   # in the control file's escapes
    name_read = 'CN="Zhang San",O=中文银行,OU=a\\b||CN=b'
    value = '引号 "q" \\ 中文'
    with Browser(work, HOST_NAME, host) as browser:
        # One port through several actions; the host's state lives as long as the port.
        control("72.GetMediaID.text=2A0000001\n72.GetMediaID.ret=-101\n"
                "72.getAllCertDN.text=%s\n" % name)
        run = browser.native_port([
            {"type": "getMediaID", "strType": "72"},
            {"type": "AddCommonData", "value": "a", "strType": "72"},
            {"type": "AddCommonData", "value": value, "strType": "73"},
            {"type": "noSuchAction"},
            {"type": "getLastErrorNum"},
            {"type": "getAllCertDN", "strSN": "2A0000001", "strType": "72"},
        ], expected=6)
        expect("replies on one port", run["replies"], [
            reply("getMediaID", "2A0000001"),
            reply("AddCommonData", "a"),
            reply("AddCommonData", "a" + value),
            reply("noSuchAction", "All Failed"),
            reply("getLastErrorNum", "-101"),
            reply("getAllCertDN", name_read),
        ])

        # A plug-in that prints on standard output and leaves a child writing there later: the
        # replies stay intact, and the port ends when the host stops, not when the child does
        # (its write comes 10 s later, the host's end within 7 s, both stretched alike).
        child_s = int(scaled(10))
        control("72.load.stdout=load noise\\n\n72.GetMediaID.text=2A0000001\n"
                "72.GetMediaID.stdout=call noise\\n\n72.GetMediaID.child=%d\n" % child_s)
        run = browser.native_port([
            {"type": "getMediaID", "strType": "72"},
            {"type": "getMediaIDCounts", "strType": "99"},
        ], expected=1, wait_for_end=True)
        expect("replies despite noise", run["replies"], [reply("getMediaID", "2A0000001")])
        expect("port ended", run["disconnected"], True)
        if run["msToDisconnect"] is None or run["msToDisconnect"] > child_s * 700:
            failures.append("the port outlived the host: %r" % run)

        # Replies the browser would refuse (over 1 MiB) are never written: the port stays, the
        # refused request has no effect and the host serves on with its state. 1 MiB exactly
        # passes.
        def common(text):
            return {"type": "AddCommonData", "value": text, "strType": "72"}
        big = "a" * 600000
        exact = "m" * (1048576 - len('{"action": "AddCommonData","responseData":""}'))
        run = browser.native_port([common(big), common(big), common("x")], expected=2)
        expect("two 600 KB common data: replies", [len(r["responseData"]) for r in run["replies"]],
               [600000, 600001])
        expect("two 600 KB common data: port kept", run["disconnected"], False)
        run = browser.native_port([common(exact), common("y"), {"type": "getManageCtrlVersion"}],
                                  expected=2)
        expect("a reply of 1 MiB, then one byte more: replies",
               [len(r["responseData"]) for r in run["replies"]], [len(exact), 5])
        expect("a reply of 1 MiB, then one byte more: port kept", run["disconnected"], False)

        # An unknown plug-in type stops the host: the page sees the port end, without a reply.
        run = browser.native_port([{"type": "getMediaIDCounts", "strType": "99"}], expected=0,
                                  wait_for_end=True)
        expect("no reply for strType 99", run["replies"], [])
        expect("disconnected for strType 99", run["disconnected"], True)
        if not run["error"]:
            failures.append("no error text with the disconnection: %r" % run)

    with open(os.path.join(work, "chromium.log"), "rb") as f:
        browser_log = f.read().decode("utf-8", "replace")
    for line in refused_host_messages(browser_log):
        failures.append("the host wrote a frame over 1 MiB: " + line)
    if "load noise" not in browser_log or "call noise" not in browser_log:
        failures.append("the plug-in's standard output did not reach standard error")
    if failures:
        print("\n".join(failures))
        print("---- chromium.log (end)\n" + browser_log[-4000:])
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception:
        import glob
        import traceback
        traceback.print_exc()
        for log in glob.glob("/tmp/browser.*/chromium.log"):
            with open(log, "rb") as f:
                print("---- %s (end)\n%s" % (log, f.read()[-4000:].decode("utf-8", "replace")))
        sys.exit(1)
