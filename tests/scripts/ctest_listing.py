"""The ctest entries of a build folder, as ctest itself lists them."""
import json
import subprocess


def listed_tests(ctest, build_dir):
    listing = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build_dir], check=True,
                             capture_output=True, text=True, timeout=50).stdout
    return json.loads(listing)["tests"]
