#!/usr/bin/python3
"""check_readme.py runs the README's blocks against the build folder it is given,
not against build/default: a fixture README names build/default, the programs
exist only in a build folder elsewhere, and every block must pass."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1)

README = """# fixture

```sh
build/default/tools/greet > /dev/null
(cd build/default/run && ../tools/greet)
```

<!-- readme-check: output build/default/tools/greet -->
```
hello from the build
```

Not replaced: `mybuild/default/x` stays as it is.

```sh
test "$(echo mybuild/default/x)" = mybuild/default/x
```
"""


class BuildFolder(unittest.TestCase):
    def test_blocks_run_in_the_build_folder_they_are_given(self):
        with tempfile.TemporaryDirectory() as source, tempfile.TemporaryDirectory() as build:
            readme = os.path.join(source, "README.md")
            with open(readme, "w") as f:
                f.write(README)
            os.makedirs(os.path.join(build, "tools"))
            os.makedirs(os.path.join(build, "run"))
            greet = os.path.join(build, "tools", "greet")
            with open(greet, "w") as f:
                f.write("#!/bin/sh\necho hello from the build\n")
            os.chmod(greet, 0o755)
            result = subprocess.run(["/usr/bin/python3", CHECKER, readme, build], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn("every README block passed", result.stdout)


if __name__ == "__main__":
    unittest.main()
