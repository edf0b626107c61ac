"""A test CA made with the openssl command line, and the server certificates it
issues for 127.0.0.1 and localhost, all ECDSA P-256: what the HTTPS tests serve
and trust. Loaded by the tests with runpy.run_path."""

import base64
import hashlib
import subprocess
import time


def openssl(*arguments, stdin=None):
    """The openssl command line's output, or a failure that says what it said."""
    done = subprocess.run(["openssl", *arguments], input=stdin, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {arguments[0]} failed: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


class Certificates:
    """A CA in directory, and server certificates it signs for 127.0.0.1 and localhost."""

    def __init__(self, directory, name="appserver test CA"):
        self.directory = directory
        self.ca = directory / "ca.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=" + name, "-keyout", str(directory / "ca-key.pem"), "-out", str(self.ca))

    def key(self, name):
        """A new key, readable by its owner alone."""
        key = self.directory / name
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(key))
        key.chmod(0o600)
        return key

    def certificate(self, key, name):
        """A chain of the server's certificate for key, signed by the CA, then the CA's; each one
        with a serial of its own, so that a renewed certificate can be told from the one before."""
        request = self.directory / (name + ".csr")
        signed = self.directory / (name + ".only.pem")
        extensions = self.directory / "server.ext"
        extensions.write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                              "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        openssl("req", "-new", "-key", str(key), "-subj", "/CN=localhost", "-out", str(request))
        openssl("x509", "-req", "-in", str(request), "-CA", str(self.ca), "-CAkey", str(self.directory / "ca-key.pem"),
                "-set_serial", str(time.time_ns() // 1000), "-days", "2", "-extfile", str(extensions),
                "-out", str(signed))
        chain = self.directory / name
        chain.write_text(signed.read_text() + self.ca.read_text())
        return chain


def spki_hash(chain):
    """Base64 of the SHA-256 of the first certificate's SubjectPublicKeyInfo, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    public = openssl("x509", "-in", str(chain), "-noout", "-pubkey")
    der = openssl("pkey", "-pubin", "-outform", "der", stdin=public)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()
