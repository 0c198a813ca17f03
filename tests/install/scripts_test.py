#!/usr/bin/env python3
"""scripts/install and scripts/uninstall as a user runs them: an
installation into a prefix that already holds other programs' files shows
its steps (again when run a second time), brings the manual pages (readable as plain ASCII in any locale,
every command's options in kestrova's) and the completion for three shells;
scripts/uninstall then leaves the prefix exactly as it was. A prefix that
cannot be written is refused at once, with the sudo command to use."""
import argparse
import gzip
import os
import subprocess
import sys
import tempfile


def tree(root):
    """Every path under root with its type and, for files, its bytes."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(folder, name), root)] = "folder"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, root)] = file.read()
    return found


def check_install_and_uninstall(source, build, scratch):
    prefix = os.path.join(scratch, "prefix")
    # What another program put there before: kept, as is, by both scripts.
    for path, text in (("share/applications/other.desktop", "[Desktop Entry]\n"),
                       ("bin/other", "#!/bin/sh\n"),
                       ("share/man/man1/other.1", ".TH OTHER 1\n")):
        os.makedirs(os.path.dirname(os.path.join(prefix, path)), exist_ok=True)
        with open(os.path.join(prefix, path), "w") as file:
            file.write(text)
    before = tree(prefix)

    environment = dict(os.environ, KESTROVA_BUILD=build, KESTROVA_JOBS="2")
    environment.pop("SUDO_USER", None)
    # Installed twice, as after an update: the second run must not lose
    # what the first one made.
    for _ in range(2):
        installed = subprocess.run([os.path.join(source, "scripts", "install"), prefix],
                                   capture_output=True, text=True, env=environment)
        assert installed.returncode == 0, installed.stdout + installed.stderr
    steps = [line for line in installed.stderr.splitlines() if line.startswith("==> ")]
    assert [step.split()[1] for step in steps] == ["Checking", "Building", "Installing"], steps
    assert f"Installed into {prefix}" in installed.stdout, installed.stdout

    for path in ("bin/kestrova", "bin/kestrova-mcp", "lib/kestrova-mcp/libkestrova-images.so",
                 "share/man/man1/kestrova.1.gz", "share/man/man1/kestrova-mcp.1.gz",
                 "share/bash-completion/completions/kestrova",
                 "share/zsh/vendor-completions/_kestrova",
                 "share/fish/vendor_completions.d/kestrova.fish",
                 "lib/kestrova-mcp/install-manifest.txt"):
        assert os.path.isfile(os.path.join(prefix, path)), f"{path} not installed"

    # The pages are ASCII with groff's names for other characters, so man
    # shows them right in the C locale too; kestrova's lists every command
    # with its options.
    for program in ("kestrova", "kestrova-mcp"):
        page_file = os.path.join(prefix, "share", "man", "man1", program + ".1.gz")
        with gzip.open(page_file, "rb") as page:
            source_text = page.read()
        assert all(byte < 0x80 for byte in source_text), f"{program}(1) is not ASCII"
        shown = subprocess.run(["man", "-l", page_file], capture_output=True, text=True,
                               env=dict(os.environ, LANG="C", LC_ALL="C", MANWIDTH="100"))
        assert shown.returncode == 0, shown.stderr
        assert "???" not in shown.stdout and "\ufffd" not in shown.stdout, shown.stdout
        if program == "kestrova":
            for text in ("COMMANDS", "kestrova open [OPTIONS] [CASE]", "--no-browser", "--port",
                         "kestrova cases [OPTIONS]", "--all", "kestrova help [OPTIONS] [COMMAND]"):
                assert text in shown.stdout, f"{text!r} missing from kestrova(1):\n{shown.stdout}"
            # The program's one-line summary is in NAME and nowhere again.
            assert shown.stdout.count("review, approve and archive") == 1, shown.stdout

    uninstalled = subprocess.run([os.path.join(source, "scripts", "uninstall"), prefix],
                                 capture_output=True, text=True)
    assert uninstalled.returncode == 0, uninstalled.stdout + uninstalled.stderr
    after = tree(prefix)
    assert after == before, (f"left behind: {sorted(set(after) - set(before))}, "
                             f"removed: {sorted(set(before) - set(after))}")

    # Once gone, there is nothing to uninstall.
    again = subprocess.run([os.path.join(source, "scripts", "uninstall"), prefix],
                           capture_output=True, text=True)
    assert again.returncode == 1 and "is not installed" in again.stderr, again.stderr


def check_unwritable_prefix(source, scratch):
    """A prefix the user cannot write is refused before anything is built."""
    # A folder only root may write, tried by a user who is not root.
    guarded = os.path.join(scratch, "guarded")
    os.makedirs(guarded)
    os.chmod(scratch, 0o755)
    os.chmod(guarded, 0o555)
    command = [os.path.join(source, "scripts", "install"), os.path.join(guarded, "usr")]
    if os.geteuid() == 0:
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
    environment = dict(os.environ, HOME=scratch, KESTROVA_BUILD=os.path.join(scratch, "none"))
    environment.pop("SUDO_USER", None)
    refused = subprocess.run(command, capture_output=True, text=True, env=environment,
                             timeout=60)
    assert refused.returncode == 1, refused.stdout + refused.stderr
    assert f"sudo scripts/install {guarded}/usr" in refused.stderr, refused.stderr
    assert "==>" not in refused.stderr, refused.stderr
    assert os.listdir(guarded) == []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrova-scripts-") as scratch:
        os.chmod(scratch, 0o755)
        check_install_and_uninstall(options.source, os.path.realpath(options.build),
                                    os.path.join(scratch, "install"))
        os.makedirs(os.path.join(scratch, "refused"))
        check_unwritable_prefix(options.source, os.path.join(scratch, "refused"))
    print("2 passed, 0 failed")


if __name__ == "__main__":
    main()
