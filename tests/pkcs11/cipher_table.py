#!/usr/bin/python3
"""Drives the PKCS#11 library's software ciphers through PyKCS11, as an application would.

  cipher_table.py MODULE table         keys made with C_CreateObject: every mechanism and key
                                       length, single-part and in parts, against `openssl enc`;
                                       size queries, short buffers and retries; decryption back
  cipher_table.py MODULE stored PIN KEY  the stored DES3 key (KEY in hex) listed by this new
                                       process: encryption against `openssl enc`, decryption
                                       refused

Prints one line per failure ("FAIL ...") and "cases N" at the end; exits 1 on a failure.
"""
import os
import subprocess
import sys
import tempfile

import PyKCS11
from PyKCS11 import ckbytelist

TOO_SMALL = 0x150
failures = []
cases = 0


def expect(rv, want, what):
    check(rv == want, "%s: 0x%x" % (what, rv))


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL", what, flush=True)


def openssl_enc(cipher, key, iv, data, pad):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "in")
        with open(path, "wb") as f:
            f.write(bytes(data))
        args = ["openssl", "enc", "-" + cipher, "-e", "-K", key.hex(), "-in", path,
                "-provider", "legacy", "-provider", "default"]
        if iv:
            args += ["-iv", iv.hex()]
        if not pad:
            args.append("-nopad")
        return subprocess.run(args, check=True, capture_output=True).stdout


def pattern(n, seed):
    return bytes((seed * 29 + i * 7 + (i >> 8)) & 0xFF for i in range(n))


def room(n):
    """An output buffer of n bytes; PyKCS11 hands an empty list over as a size query (and
    refuses empty input), so no buffer is shorter than one byte."""
    return ckbytelist([0] * max(n, 1))


class Runner:
    def __init__(self, session):
        self.low = session.lib
        self.h = session.session

    def init(self, encrypt, mech, key):
        fn = self.low.C_EncryptInit if encrypt else self.low.C_DecryptInit
        return fn(self.h, mech.to_native(), key)

    def one_part(self, encrypt, mech, key, data, what, exact):
        """The size query, a buffer one byte short, then the call; the bytes it gave."""
        fn = self.low.C_Encrypt if encrypt else self.low.C_Decrypt
        expect(self.init(encrypt, mech, key), 0, what + " init")
        size = ckbytelist()
        expect(fn(self.h, ckbytelist(data), size), 0, what + " size query")
        n = len(size)
        if n > 0:
            short = ckbytelist([0] * (n - 1))
            expect(fn(self.h, ckbytelist(data), short), TOO_SMALL, what + " short buffer")
        out = room(n)
        expect(fn(self.h, ckbytelist(data), out), 0, what + " call")
        if exact:
            check(len(out) == n, "%s size %d for %d bytes" % (what, n, len(out)))
        expect(fn(self.h, ckbytelist(data), ckbytelist([0] * 8)), 0x91, what + " after the end")
        return bytes(out)

    def in_parts(self, encrypt, mech, key, data, cut, what):
        update = self.low.C_EncryptUpdate if encrypt else self.low.C_DecryptUpdate
        final = self.low.C_EncryptFinal if encrypt else self.low.C_DecryptFinal
        expect(self.init(encrypt, mech, key), 0, what + " init")
        got = b""
        for part in (data[:cut], data[cut:]):
            if not part:
                continue  # PyKCS11 refuses empty input itself
            size = ckbytelist()
            expect(update(self.h, ckbytelist(part), size), 0, what + " update size")
            out = room(len(size))
            expect(update(self.h, ckbytelist(part), out), 0, what + " update")
            check(len(out) <= len(size), what + " update within its size")
            got += bytes(out)
        size = ckbytelist()
        expect(final(self.h, size), 0, what + " final size")
        out = room(len(size))
        expect(final(self.h, out), 0, what + " final")
        check(len(out) <= len(size), what + " final within its size")
        got += bytes(out)
        expect(final(self.h, ckbytelist([0] * 8)), 0x91, what + " final after the end")
        return got


def secret_key(session, key_type, value, encrypt=True, token=False):
    return session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
        (PyKCS11.CKA_KEY_TYPE, key_type),
        (PyKCS11.CKA_TOKEN, token),
        (PyKCS11.CKA_ENCRYPT, encrypt),
        (PyKCS11.CKA_DECRYPT, True),
        (PyKCS11.CKA_VALUE, value),
    ])


TABLE = [
    # mechanism, openssl cipher, key length, IV, padding, data lengths
    (PyKCS11.CKM_DES_ECB, "des-ecb", 8, False, False, [8, 40, 400]),
    (PyKCS11.CKM_DES_CBC, "des-cbc", 8, True, False, [8, 64, 808]),
    (PyKCS11.CKM_DES_CBC_PAD, "des-cbc", 8, True, True, [1, 8, 20, 333]),
    (PyKCS11.CKM_DES3_ECB, "des-ede", 16, False, False, [8, 96]),
    (PyKCS11.CKM_DES3_ECB, "des-ede3", 24, False, False, [8, 96]),
    (PyKCS11.CKM_DES3_CBC, "des-ede-cbc", 16, True, False, [16, 256]),
    (PyKCS11.CKM_DES3_CBC, "des-ede3-cbc", 24, True, False, [16, 256]),
    (PyKCS11.CKM_DES3_CBC_PAD, "des-ede-cbc", 16, True, True, [7, 24, 100]),
    (PyKCS11.CKM_DES3_CBC_PAD, "des-ede3-cbc", 24, True, True, [20, 1000]),
]


def table(session):
    global cases
    run = Runner(session)
    for mech_type, cipher, key_len, with_iv, pad, lengths in TABLE:
        key_value = pattern(key_len, key_len)
        iv = pattern(8, 5) if with_iv else b""
        key = secret_key(session, PyKCS11.CKK_DES3 if key_len > 8 else PyKCS11.CKK_DES,
                         key_value)
        mech = PyKCS11.Mechanism(mech_type, iv if with_iv else None)
        for n in lengths:
            cases += 1
            what = "%s/%d over %d" % (cipher, key_len, n)
            data = pattern(n, 3)
            want = openssl_enc(cipher, key_value, iv, data, pad)
            got = run.one_part(True, mech, key, data, what + " encrypt", True)
            check(got == want, what + " single-part bytes")
            got = run.in_parts(True, mech, key, data, n // 3 + 1, what + " encrypt in parts")
            check(got == want, what + " bytes in parts")
            back = run.one_part(False, mech, key, want, what + " decrypt", False)
            check(back == data, what + " decrypted")
            back = run.in_parts(False, mech, key, want, len(want) // 2 + 3, what + " decrypt in parts")
            check(back == data, what + " decrypted in parts")

    # Refusals of the initialisation and of a step without one.
    value = pattern(24, 1)
    closed = secret_key(session, PyKCS11.CKK_DES3, value, encrypt=False)
    open_key = secret_key(session, PyKCS11.CKK_DES3, value)
    cbc = PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC, pattern(8, 2))
    check(run.init(True, cbc, closed) == PyKCS11.CKR_KEY_FUNCTION_NOT_PERMITTED, "CKA_ENCRYPT false")
    check(run.init(True, PyKCS11.Mechanism(PyKCS11.CKM_SHA_1), open_key) ==
          PyKCS11.CKR_MECHANISM_INVALID, "a digest mechanism")
    check(run.init(True, PyKCS11.Mechanism(PyKCS11.CKM_RC2_ECB), open_key) ==
          PyKCS11.CKR_MECHANISM_INVALID, "RC2 has no mechanism information")


def stored(session, pin, value):
    """The stored key as the object API lists it to this new process."""
    global cases
    session.login(pin)
    keys = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY)])
    check(len(keys) == 1, "one stored secret key, found %d" % len(keys))
    if not keys:
        return
    run = Runner(session)
    iv = pattern(8, 2)
    mech = PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC_PAD, iv)
    data = pattern(37, 4)
    cases += 1
    got = run.one_part(True, mech, keys[0], data, "stored key encrypt", True)
    check(got == openssl_enc("des-ede3-cbc", value, iv, data, True), "stored key bytes")
    check(run.init(False, mech, keys[0]) == 0, "stored key decrypt init")
    out = ckbytelist([0] * 64)
    rv = session.lib.C_Decrypt(session.session, ckbytelist(got), out)
    check(rv == PyKCS11.CKR_FUNCTION_NOT_SUPPORTED, "stored key decrypts: 0x%x" % rv)


def main():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(sys.argv[1])
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    # Before any initialisation an update has no mechanism.
    rv = session.lib.C_EncryptUpdate(session.session, ckbytelist(b"12345678"), ckbytelist([0] * 8))
    check(rv == PyKCS11.CKR_MECHANISM_INVALID, "update before any init: 0x%x" % rv)
    if sys.argv[2] == "table":
        table(session)
    else:
        stored(session, sys.argv[3], bytes.fromhex(sys.argv[4]))
    print("cases", cases)
    sys.exit(1 if failures else 0)


main()
