import pathlib
import sys

# The package is used from the source tree; nothing is installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
