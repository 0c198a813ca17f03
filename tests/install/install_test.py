#!/usr/bin/env python3
"""An installation works on its own: installed into a fresh prefix, moved
elsewhere, and run with the build folder out of reach (an empty file system
mounted over it in a mount namespace of its own), kestrova-mcp compresses a
PNG through prepare_media, which loads the image module, and kestrova points
agents at the server beside it. The .deb holds the same three files, passes
lintian without an error or a warning, carries the manual pages, completion,
desktop entry and icon, and runs from a scratch root it is unpacked into."""
import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from review_app_test import write_png  # noqa: E402


def check_installation(prefix, build, scratch, hidden):
    if hidden:
        assert not os.path.exists(os.path.join(build, "CMakeCache.txt")), "build folder visible"
    server = os.path.join(prefix, "bin", "kestrova-mcp")
    shot = os.path.join(scratch, "shot.png")
    output = os.path.join(scratch, "prepared")
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "install-test", "version": "1"}}},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "prepare_media",
                    "arguments": {"files": [shot], "max_width": 400,
                                  "output_directory": output}}},
    ]
    process = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, TMPDIR=scratch))
    for line in lines:
        process.stdin.write(json.dumps(line) + "\n")
        process.stdin.flush()
    answers = [json.loads(process.stdout.readline()) for _ in lines]
    # The module is loaded now; the server's own map of its memory says
    # from where.
    with open(f"/proc/{process.pid}/maps") as maps:
        modules = {line.split()[-1] for line in maps if "libkestrova-images" in line}
    process.stdin.close()
    assert process.wait(timeout=30) == 0
    assert process.stderr.read() == ""
    result = answers[1]["result"]
    text = result["content"][0]["text"]
    assert not result.get("isError"), text
    prepared = json.loads(text)["files"][0]
    assert prepared["path"].startswith(output) and prepared["path"].endswith(".jpg"), prepared
    with open(prepared["path"], "rb") as jpeg:
        assert jpeg.read(3) == b"\xff\xd8\xff"
    expected = os.path.join(prefix, "lib", "kestrova-mcp", "libkestrova-images.so")
    assert modules == {expected}, f"image module loaded from {modules}, not {expected}"

    app = subprocess.run([os.path.join(prefix, "bin", "kestrova"), "folder", "--json",
                          "--cases-directory", scratch], capture_output=True, text=True,
                         env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config")))
    assert app.returncode == 0, app.stderr
    registration = json.loads(app.stdout)
    assert registration["mcpServers"]["kestrova"]["command"] == server, registration


def field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def check_package(deb, contents, scratch):
    for path in ("./usr/share/man/man1/kestrova.1.gz", "./usr/share/man/man1/kestrova-mcp.1.gz",
                 "./usr/share/bash-completion/completions/kestrova",
                 "./usr/share/zsh/vendor-completions/_kestrova",
                 "./usr/share/fish/vendor_completions.d/kestrova.fish",
                 "./usr/share/applications/kestrova.desktop",
                 "./usr/share/icons/hicolor/scalable/apps/kestrova.svg",
                 "./usr/share/doc/kestrova/copyright",
                 "./usr/share/doc/kestrova/changelog.Debian.gz"):
        assert path in contents, f"{path} missing from the package:\n{contents}"

    # Depends from the binaries and what they open; Debian's gh is too old to
    # publish, so it is only suggested.
    depends = field(deb, "Depends")
    for library in ("libvips42", "libcurl4", "libc6"):
        assert library in depends, depends
    assert field(deb, "Suggests") == "gh"
    assert "gh" not in [p.split()[0] for p in (depends + ", " + field(deb, "Recommends")).split(", ")]
    assert "@" in field(deb, "Maintainer") and "localhost" not in field(deb, "Maintainer")

    lintian = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                              "--pedantic", deb], capture_output=True, text=True)
    print("lintian:\n" + lintian.stdout + lintian.stderr)
    tags = [line for line in lintian.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert lintian.returncode == 0 and not tags, lintian.stdout + lintian.stderr

    root = os.path.join(scratch, "root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    usr = os.path.join(root, "usr")

    for program in ("kestrova", "kestrova-mcp"):
        with gzip.open(os.path.join(usr, "share", "man", "man1", program + ".1.gz"), "rt") as page:
            text = page.read()
        for section in (".SH NAME", ".SH ENVIRONMENT", '.SH "EXIT STATUS"'):
            assert section in text, f"{section} missing from {program}(1)"
        binary = os.path.join(usr, "bin", program)
        sections = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True,
                                  text=True, check=True).stdout
        assert ".symtab" not in sections and ".comment" not in sections, sections
        dynamic = subprocess.run(["readelf", "-d", "-W", binary], capture_output=True, text=True,
                                 check=True).stdout
        assert "BIND_NOW" in dynamic, dynamic

    desktop = os.path.join(usr, "share", "applications", "kestrova.desktop")
    validated = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
    assert validated.returncode == 0 and not validated.stdout.strip(), validated.stdout
    with open(desktop) as entry:
        lines = entry.read().splitlines()
    for line in ("Name=Kestrova", "Exec=kestrova open", "Icon=kestrova"):
        assert line in lines, lines
    with open(os.path.join(usr, "share", "bash-completion", "completions", "kestrova")) as bash:
        completion = bash.read()
    assert "complete -F _kestrova kestrova" in completion
    # Every command of the installed program is offered.
    help_text = subprocess.run([os.path.join(usr, "bin", "kestrova"), "--help"],
                               capture_output=True, text=True, check=True).stdout
    commands = help_text.split("Subcommands:\n")[1].split("\n\n")[0].split("\n")
    for command in (line.split()[0] for line in commands if line.strip()):
        assert f"    {command}) options=" in completion, command

    environment = dict(os.environ, HOME=os.path.join(scratch, "home"),
                       XDG_CONFIG_HOME=os.path.join(scratch, "home", "config"))
    version = subprocess.run([os.path.join(usr, "bin", "kestrova"), "--version"],
                             capture_output=True, text=True, env=environment)
    assert version.returncode == 0 and version.stdout == "kestrova 1.0.0\n", version
    doctor = subprocess.run([os.path.join(usr, "bin", "kestrova"), "doctor", "--json",
                             "--cases-directory", scratch], capture_output=True, text=True,
                            env=environment)
    assert doctor.returncode in (0, 1) and doctor.stderr == "", doctor
    checks = {check["name"]: check for check in json.loads(doctor.stdout)["checks"]}
    assert checks["imageModule"]["state"] == "passed", checks["imageModule"]
    assert checks["casesFolder"]["state"] == "passed", checks["casesFolder"]
    # No agent host in the scratch home: each is skipped, and only the
    # finding that none is set up fails.
    assert checks["agentHost:Codex"]["state"] == "skipped", checks
    assert checks["agentHosts"]["state"] == "failed", checks
    assert doctor.returncode == (0 if all(c["state"] != "failed" for c in checks.values()) else 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--inside", help="run the checks on this prefix (in the namespace)")
    parser.add_argument("--scratch")
    options = parser.parse_args()
    build = os.path.realpath(options.build)

    if options.inside:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", build], check=True)
        check_installation(options.inside, build, options.scratch, hidden=True)
        return

    with tempfile.TemporaryDirectory(prefix="kestrova-install-") as scratch:
        installed = os.path.join(scratch, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", installed], check=True,
                       stdout=subprocess.DEVNULL)
        # Moved after installing: nothing may depend on where it was put.
        moved = os.path.join(scratch, "moved", "kestrova")
        shutil.copytree(installed, moved, symlinks=True)
        shutil.rmtree(installed)
        write_png(os.path.join(scratch, "shot.png"), 1200, 800, (240, 242, 245),
                  (400, 300, 800, 420), (45, 108, 223))

        namespace = ["unshare", "--mount", "--propagation", "private", sys.executable,
                     os.path.abspath(__file__), "--build", build, "--cpack", options.cpack,
                     "--inside", moved, "--scratch", scratch]
        if subprocess.run(["unshare", "--mount", "true"], stderr=subprocess.DEVNULL).returncode == 0:
            subprocess.run(namespace, check=True)
        else:
            # Without the right to make a mount namespace the build folder
            # stays visible; the map of the server's memory still shows that
            # the module came from the installation.
            print("unshare --mount is not permitted: the build folder stays visible")
            check_installation(moved, build, scratch, hidden=False)

        package = os.path.join(scratch, "package")
        subprocess.run([options.cpack, "-G", "DEB", "-B", package, "--config",
                        os.path.join(build, "CPackConfig.cmake")], check=True,
                       stdout=subprocess.DEVNULL)
        debs = [name for name in os.listdir(package) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        deb = os.path.join(package, debs[0])
        contents = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True,
                                  text=True, check=True).stdout
        for path in ("./usr/bin/kestrova-mcp", "./usr/bin/kestrova",
                     "./usr/lib/kestrova-mcp/libkestrova-images.so"):
            assert path in contents, f"{path} missing from {debs[0]}:\n{contents}"
        check_package(deb, contents, scratch)

        # Made again from the same build, later: the same bytes, dates
        # included.
        again = os.path.join(scratch, "again")
        subprocess.run([options.cpack, "-G", "DEB", "-B", again, "--config",
                        os.path.join(build, "CPackConfig.cmake")], check=True,
                       stdout=subprocess.DEVNULL)
        with open(deb, "rb") as first, open(os.path.join(again, debs[0]), "rb") as second:
            same = first.read() == second.read()
        if not same:
            for made in (deb, os.path.join(again, debs[0])):
                print(subprocess.run(["dpkg-deb", "--contents", made], capture_output=True,
                                     text=True).stdout)
        assert same, f"two packages of one build differ: {deb}, {again}/{debs[0]}"
    print("2 passed, 0 failed")


if __name__ == "__main__":
    main()
