#!/usr/bin/env python3
"""The real host's description of the example packages passes a real OpenAPI validator.

    Host.Description.Test.py <appserver-host> <validate-api>

The host serves on port 80, in the test's own network namespace. Its health
answer is checked on the way; the document it serves at
/appserver/openapi.json goes to validate-api, the command-line validator of
@seriousme/openapi-schema-validator, which the fixture OpenAPIValidatorInstall
installs with npm into the build tree (tests/host/openapi-validator pins it).
"""

import json
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

SERVER = "http://127.0.0.1"


def get(path):
    with urllib.request.urlopen(SERVER + path, timeout=5) as response:
        return response.status, response.headers, response.read()


def health_or_none():
    try:
        return get("/appserver/health")
    except OSError:
        return None


def main():
    host_program, validator = Path(sys.argv[1]), Path(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="appserver-description-") as scratch:
        scratch = Path(scratch)
        host_log = scratch / "host.log"
        with open(host_log, "wb") as output:
            host = subprocess.Popen([host_program, "/console"], stdout=output, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 20
            health = health_or_none()
            while health is None and host.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
                health = health_or_none()
            if health is None:
                print("The host never answered on port 80:\n" + host_log.read_text(errors="replace"), file=sys.stderr)
                return 1
            expected = {"status": "serving", "packages": 2, "serverClasses": 2}
            if json.loads(health[2]) != expected:
                print(f"Health: {health[2]!r}, not {expected}", file=sys.stderr)
                return 1

            status, headers, document = get("/appserver/openapi.json")
            if status != 200 or headers.get("Access-Control-Allow-Origin") != "*":
                print(f"The description came with {status} and {dict(headers)}", file=sys.stderr)
                return 1
            document_file = scratch / "openapi.json"
            document_file.write_bytes(document)
            check = subprocess.run(["node", validator, document_file], capture_output=True, text=True)
            print(check.stdout, check.stderr, sep="")
            if check.returncode != 0 or not json.loads(check.stdout).get("valid"):
                print(f"validate-api finds the description invalid (exit code {check.returncode})", file=sys.stderr)
                return 1
            print(f"The description of {len(json.loads(document)['paths'])} paths is a valid OpenAPI document")
            return 0
        finally:
            host.terminate()
            host.wait(20)


if __name__ == "__main__":
    sys.exit(main())
