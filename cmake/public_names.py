#!/usr/bin/env python3
"""Names the public headers declare with the export macro.

  public_names.py list <include dir>                 print the names
  public_names.py version-script <include dir> <out> write a linker version script
  public_names.py check <include dir> <shared lib>   compare with the library's exports
"""
import os
import re
import subprocess
import sys

# Symbols the toolchain adds to every shared library.
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def declared_names(include_dir):
    names = set()
    for root, _, files in os.walk(include_dir):
        for f in sorted(files):
            if not f.endswith(".h"):
                continue
            with open(os.path.join(root, f), encoding="utf-8") as fh:
                text = strip_comments(fh.read())
            # Macro definitions are not declarations.
            text = re.sub(r"^[ \t]*#[^\n]*(\\\n[^\n]*)*", " ", text, flags=re.M)
            for m in re.finditer(r"\bQV_API\b([^;{]*)", text):
                decl = m.group(1)
                decl = re.sub(r"\bQV_PRINTF\s*\([^)]*\)", " ", decl)
                if "(" in decl and not re.match(r"\s*extern\b", decl):
                    name = re.findall(r"(\w+)\s*\(", decl)[0]
                else:
                    decl = re.sub(r"\[[^\]]*\]", " ", decl)
                    decl = decl.split("=")[0]
                    name = re.findall(r"\w+", decl)[-1]
                names.add(name)
    return names


def exported_names(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[2] not in LINKER_SYMBOLS:
            names.add(parts[2].split("@")[0])
    return names


def main():
    mode, include_dir = sys.argv[1], sys.argv[2]
    names = declared_names(include_dir)
    if mode == "list":
        print("\n".join(sorted(names)))
    elif mode == "version-script":
        body = "".join(f"    {n};\n" for n in sorted(names))
        text = "{\n  global:\n" + body + "  local: *;\n};\n"
        out = sys.argv[3]
        old = open(out).read() if os.path.exists(out) else None
        if old != text:
            with open(out, "w") as fh:
                fh.write(text)
    elif mode == "check":
        exported = exported_names(sys.argv[3])
        missing = sorted(names - exported)
        extra = sorted(exported - names)
        for n in missing:
            print(f"declared but not exported: {n}")
        for n in extra:
            print(f"exported but not declared: {n}")
        print(f"{len(names)} declared, {len(exported)} exported")
        sys.exit(1 if missing or extra else 0)
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
