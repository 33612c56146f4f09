"""Exits 0 when every `name==version` line of a requirements file is installed at that version."""
import importlib.metadata
import sys

def main(path: str) -> int:
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, _, version = line.partition("==")
        try:
            if importlib.metadata.version(name.strip()) != version.strip():
                return 1
        except importlib.metadata.PackageNotFoundError:
            return 1
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
