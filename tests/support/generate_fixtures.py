"""Runs every fixture generator in generators/ with the output folder as its argument.

Each generator is a module with main(out_dir); it writes its files under out_dir and
may skip work when they already exist.
"""
import importlib.util
import pathlib
import sys


def main() -> int:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    here = pathlib.Path(__file__).resolve().parent / "generators"
    for script in sorted(here.glob("*.py")):
        spec = importlib.util.spec_from_file_location(script.stem, script)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.main(out)
        print(f"generated fixtures of {script.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
