"""`cmake --install` and the Debian packages CPack makes, from the build in
ZORVAN_BUILD_DIR: what lands where, that it runs from there, the desktop
entry, the icons, the manual pages, the packages' contents and metadata and
what lintian says of them; and that the release build needs no test
package."""

import gzip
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


def package_files(name):
    return {"share/man/man1/%s.1.gz" % name, "share/doc/%s/copyright" % name, "share/doc/%s/changelog.gz" % name}


CLI_FILES = {"bin/zorvan", *package_files("zorvan")}
DESKTOP_FILES = {"bin/zorvan-desktop", "lib/zorvan-desktop/zorvan-desktop", "lib/zorvan-desktop/zorvan",
                 "share/applications/zorvan-desktop.desktop", *ICONS, *package_files("zorvan-desktop")}
# What a release build makes: the programs and the tools that build them.
RELEASE_EXECUTABLES = {"bin/zorvan", "bin/zorvan-desktop", "desktop-cli/zorvan",
                       "desktop/zorvan_pack_boot_page", "desktop/zorvan_icons"}


def cache_entry(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), f.read(), re.M)
    return m.group(1) if m else None


def source_dir():
    return cache_entry(BUILD, "CMAKE_HOME_DIRECTORY")


def project_version():
    with open(os.path.join(source_dir(), "CMakeLists.txt")) as f:
        return re.search(r"project\(zorvan VERSION (\S+)", f.read()).group(1)


def build_outputs(build):
    """Every file a Ninja build tree makes, and the rule that makes it."""
    r = run(["ninja", "-C", build, "-t", "targets", "all"])
    assert r.returncode == 0, r.stderr
    rules = dict(line.replace(os.path.abspath(build) + "/", "").rsplit(": ", 1) for line in r.stdout.splitlines())
    return {out: rule for out, rule in rules.items() if rule != "phony"}


def executables(outputs):
    return {o for o, rule in outputs.items() if "_EXECUTABLE_LINKER_" in rule}


def rendered_page(path):
    """A manual page as man shows it, one line per entry, with groff's
    warnings on standard error."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="250")
    r = run(["man", "--warnings", "-E", "UTF-8", "-l", path], env=env)
    return r.returncode, r.stdout.replace("\u2212", "-").replace("\u2010", "-"), r.stderr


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


# The programs each install and each package carries.
PROGRAMS = ["bin/zorvan", "lib/zorvan-desktop/zorvan-desktop", "lib/zorvan-desktop/zorvan"]


def unstripped_sections(path):
    """The sections of an ELF file that a stripped one has none of."""
    r = run(["readelf", "-S", "-W", path])
    assert r.returncode == 0, r.stderr
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", r.stdout, re.M)
    assert ".text" in names, r.stdout
    return [n for n in names if n == ".symtab" or n.startswith(".debug")]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.packages_dir = None

    @classmethod
    def tearDownClass(cls):
        if cls.packages_dir:
            shutil.rmtree(cls.packages_dir, ignore_errors=True)

    def packages(self):
        """The two packages' paths, made with cpack once for the tests that
        read them."""
        cls = type(self)
        if cls.packages_dir is None:
            cls.packages_dir = tempfile.mkdtemp(prefix="zorvan-packages-")
            r = run(["cpack", "-B", cls.packages_dir], cwd=BUILD)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = cls.packages_dir
        version = project_version()
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
        self.assertEqual(debs, ["zorvan-desktop_%s_%s.deb" % (version, arch), "zorvan_%s_%s.deb" % (version, arch)])
        return {name: os.path.join(out, "%s_%s_%s.deb" % (name, version, arch)) for name in ["zorvan", "zorvan-desktop"]}

    def assert_stripped_and_hardened(self, root):
        """Every program under root has no symbols or debugging sections
        left, and all of Debian's hardening (hardening-check fails on any
        missing part)."""
        for program in PROGRAMS:
            with self.subTest(program=program):
                path = os.path.join(root, program)
                self.assertEqual(unstripped_sections(path), [])
                # Debian 12 gives no control-flow protection on its own
                # packages (dpkg-buildflags has none of it there).
                r = run(["hardening-check", "--nocfprotection", path])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                for check in ["Position Independent Executable: yes", "Stack protected: yes",
                              "Fortify Source functions: yes", "Read-only relocations: yes",
                              "Immediate binding: yes"]:
                    self.assertIn(check, r.stdout)

    def setUp(self):
        if not BUILD:
            self.fail("ZORVAN_BUILD_DIR is not set: run through ctest or scripts/test")
        self.tmp = tempfile.mkdtemp(prefix="zorvan-install-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_install_tree(self):
        prefix = os.path.join(self.tmp, "prefix")
        r = run(["cmake", "--install", BUILD, "--prefix", prefix, "--strip"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(files_under(prefix), CLI_FILES | DESKTOP_FILES)
        self.assert_stripped_and_hardened(prefix)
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

        # The pages render without a warning; zorvan's lists every entry of
        # its usage text.
        r = run([os.path.join(prefix, "bin/zorvan"), "help"], env=env)
        entries = [line[2:].split("  ")[0] for line in r.stdout.splitlines() if re.match(r"  \S", line)]
        self.assertIn("zorvan login [--key KEY]", entries)
        self.assertIn("--when-cheaper WAIT", entries)
        for name in ["zorvan", "zorvan-desktop"]:
            with self.subTest(page=name):
                rc, text, warnings = rendered_page(os.path.join(prefix, "share/man/man1/%s.1.gz" % name))
                self.assertEqual((rc, warnings), (0, ""))
                self.assertTrue(text.startswith("%s(1)" % name.upper()), text[:80])
                if name == "zorvan":
                    # An entry's term starts a line of its own (a short one
                    # with its text beside it).
                    shown = [line.strip() for line in text.splitlines()]
                    self.assertEqual([e for e in entries if not any(x == e or x.startswith(e + "  ")
                                                                    for x in shown)], [])

        for size, icon in zip(ICON_SIZES, ICONS):
            with self.subTest(icon=icon):
                self.assertEqual(png_size(os.path.join(prefix, icon)), (size, size))

    def test_debian_packages(self):
        debs = self.packages()
        version = project_version()
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()

        contents = {}
        for name, files, needs in [
            ("zorvan", CLI_FILES, ["libc6", "libcurl4", "libsodium23"]),
            ("zorvan-desktop", DESKTOP_FILES, ["libc6", "libcurl4", "libwebkit2gtk-4.1-0", "libgtk-3-0"]),
        ]:
            deb = debs[name]
            with self.subTest(package=name):
                fields = run(["dpkg-deb", "-f", deb]).stdout
                meta = dict(re.findall(r"^(\S+): (.*)$", fields, re.M))
                self.assertEqual((meta["Package"], meta["Version"], meta["Architecture"]), (name, version, arch))
                self.assertTrue(meta["Maintainer"] and meta["Description"], meta)
                depends = [d.strip().split(" ")[0] for d in meta["Depends"].split(",")]
                for lib in needs:
                    self.assertIn(lib, depends)
                # lwIP is built into the program, with its own options.
                self.assertFalse([d for d in depends if d.startswith("liblwip")], depends)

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

        # Their programs are stripped and hardened like an installed tree's.
        root = os.path.join(self.tmp, "packages")
        for deb in debs.values():
            self.assertEqual(run(["dpkg-deb", "-x", deb, root]).returncode, 0)
        self.assert_stripped_and_hardened(os.path.join(root, "usr"))

    def test_lintian(self):
        debs = self.packages()
        # Pedantic, with the informational tags shown too: an error, a
        # warning or a pedantic tag is a fault, and so is any hardening tag
        # at whatever level lintian gives it.
        r = run(["lintian", "--pedantic", "--display-info", "--tag-display-limit", "0",
                 debs["zorvan"], debs["zorvan-desktop"]])
        tags = [line for line in r.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
        self.assertTrue(r.returncode == 0 or tags, r.stdout + r.stderr)
        self.assertEqual([t for t in tags if t[0] in "EWP" or " hardening-" in t], [],
                         r.stdout + r.stderr)

        # The changelog's newest entry is this version; the copyright file
        # is in the machine-readable format; both come with each package.
        for name, deb in debs.items():
            with self.subTest(package=name):
                root = os.path.join(self.tmp, name)
                self.assertEqual(run(["dpkg-deb", "-x", deb, root]).returncode, 0)
                doc = os.path.join(root, "usr/share/doc", name)
                with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
                    first = f.readline()
                self.assertEqual(first.split(" ")[1], "(%s)" % project_version(), first)
                with open(os.path.join(doc, "copyright")) as f:
                    self.assertEqual(f.readline(),
                                     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")

    def test_release_needs_no_test_package(self):
        # The release configuration, with GoogleTest hidden from it,
        # configures and makes only the programs and their build tools.
        tree = os.path.join(self.tmp, "release")
        r = run(["cmake", "--preset", "default", "-B", tree, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
                cwd=source_dir())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        outputs = build_outputs(tree)
        self.assertEqual(executables(outputs), RELEASE_EXECUTABLES)
        # When the build under test is the release build, it is that very
        # build: the same outputs, made by the same rules.
        if cache_entry(BUILD, "ZORVAN_BUILD_TESTS") == "OFF":
            self.assertEqual(outputs, build_outputs(BUILD))


if __name__ == "__main__":
    unittest.main()
