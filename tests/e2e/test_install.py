"""`cmake --install` and the Debian packages CPack makes, from the build in
ZORVAN_BUILD_DIR: what lands where, that it runs from there, the desktop
entry, the icons, and the packages' contents and metadata."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("ZORVAN_BUILD_DIR", "")
ICON_SIZES = [16, 32, 48, 64, 128, 256, 512]
ICONS = ["share/icons/hicolor/%dx%d/apps/zorvan-desktop.png" % (n, n) for n in ICON_SIZES]
CLI_FILES = {"bin/zorvan"}
DESKTOP_FILES = {"bin/zorvan-desktop", "lib/zorvan-desktop/zorvan-desktop", "lib/zorvan-desktop/zorvan",
                 "share/applications/zorvan-desktop.desktop", *ICONS}


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        cache = f.read()
    home = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M).group(1)
    with open(os.path.join(home, "CMakeLists.txt")) as f:
        return re.search(r"project\(zorvan VERSION (\S+)", f.read()).group(1)


def files_under(root):
    """Every file and symbolic link under root, as paths relative to it."""
    found = set()
    for d, dirs, files in os.walk(root):
        for name in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            found.add(os.path.relpath(os.path.join(d, name), root))
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


class InstallTest(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            self.fail("ZORVAN_BUILD_DIR is not set: run through ctest or scripts/test")
        self.tmp = tempfile.mkdtemp(prefix="zorvan-install-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_install_tree(self):
        prefix = os.path.join(self.tmp, "prefix")
        r = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(files_under(prefix), CLI_FILES | DESKTOP_FILES)
        self.assertEqual(os.readlink(os.path.join(prefix, "bin/zorvan-desktop")),
                         "../lib/zorvan-desktop/zorvan-desktop")

        # Both programs named zorvan run from where they landed; the desktop's
        # own says "desktop" as its version.
        env = {"HOME": self.tmp, "PATH": "/usr/bin:/bin", "ZORVAN_NO_UPDATE_CHECK": "1"}
        for path, version in [("bin/zorvan", project_version()), ("lib/zorvan-desktop/zorvan", "desktop")]:
            with self.subTest(program=path):
                r = run([os.path.join(prefix, path)], env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("zorvan \u2014 "), r.stdout[:80])
                r = run([os.path.join(prefix, path), "version"], env=env)
                self.assertEqual((r.returncode, r.stdout.split("\n")[0]), (0, version), r.stderr)

        entry = os.path.join(prefix, "share/applications/zorvan-desktop.desktop")
        r = run(["desktop-file-validate", entry])
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        with open(entry) as f:
            keys = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        self.assertEqual(keys["Exec"], "zorvan-desktop")
        self.assertEqual(keys["Icon"], "zorvan-desktop")
        self.assertTrue(keys["Name"] and keys["Categories"].endswith(";"), keys)

        for size, icon in zip(ICON_SIZES, ICONS):
            with self.subTest(icon=icon):
                self.assertEqual(png_size(os.path.join(prefix, icon)), (size, size))

    def test_debian_packages(self):
        out = os.path.join(self.tmp, "packages")
        r = run(["cpack", "-B", out], cwd=BUILD)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        version = project_version()
        debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(debs, ["zorvan-desktop_%s_%s.deb" % (version, arch), "zorvan_%s_%s.deb" % (version, arch)])

        contents = {}
        for name, files, needs in [
            ("zorvan", CLI_FILES, ["libc6", "libcurl4", "libsodium23", "liblwip0"]),
            ("zorvan-desktop", DESKTOP_FILES, ["libc6", "libcurl4", "libwebkit2gtk-4.1-0", "libgtk-3-0"]),
        ]:
            deb = os.path.join(out, "%s_%s_%s.deb" % (name, version, arch))
            with self.subTest(package=name):
                fields = run(["dpkg-deb", "-f", deb]).stdout
                meta = dict(re.findall(r"^(\S+): (.*)$", fields, re.M))
                self.assertEqual((meta["Package"], meta["Version"], meta["Architecture"]), (name, version, arch))
                self.assertTrue(meta["Maintainer"] and meta["Description"], meta)
                depends = [d.strip().split(" ")[0] for d in meta["Depends"].split(",")]
                for lib in needs:
                    self.assertIn(lib, depends)

                listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
                paths = set()
                for line in listing:
                    path = line.split()[5]
                    if not path.endswith("/"):
                        paths.add(path[len("./usr/"):])
                self.assertEqual(paths, files)
                contents[name] = paths
                if name == "zorvan-desktop":
                    link = [ln for ln in listing if "./usr/bin/zorvan-desktop" in ln]
                    self.assertTrue(link and link[0].startswith("l") and
                                    link[0].endswith("-> ../lib/zorvan-desktop/zorvan-desktop"), link)

        # Both packages install side by side: no path is in both.
        self.assertEqual(contents["zorvan"] & contents["zorvan-desktop"], set())


if __name__ == "__main__":
    unittest.main()
