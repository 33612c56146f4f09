"""Loaded by an interpreter that a test starts under the sanitizer's preloaded runtime: the runtime is in
place by now, so the preload is dropped from the environment and the programs this interpreter starts (git
above all, whose exit-time leaks the runtime's leak check would report as a failed command) run without it."""

import os

os.environ.pop("LD_PRELOAD", None)
