"""Prints what quarvel makes of the last commit of a repository (this one by default)."""
import argparse
import json
import os
import sys

import _quarvel


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("repo", nargs="?", default=os.getcwd(), help="git working tree (default: here)")
    parser.add_argument("--range", default="HEAD~1..HEAD", help="diff range (default: the last commit)")
    parser.add_argument("--budget", type=int, default=None, help="token budget")
    args = parser.parse_args()

    if hasattr(_quarvel, "build_diff_context"):
        result = _quarvel.build_diff_context(args.repo, args.range, budget_tokens=args.budget)
        json.dump(result, sys.stdout, indent=2, ensure_ascii=False, default=str)
        print()
        return 0

    # The pipeline has not landed yet: show the services the module already offers.
    out = {name: getattr(_quarvel, name) for name in
           ("DEFAULT_TAU", "DEFAULT_ALPHA", "DEFAULT_CORE_BUDGET_FRACTION", "DEFAULT_SCORING",
            "DEFAULT_TIMEOUT", "SCORING_MODES") if hasattr(_quarvel, name)}
    out["functions"] = list(getattr(_quarvel, "__all__", []))
    if hasattr(_quarvel, "resolve_diff_range"):
        out["resolved_range"] = _quarvel.resolve_diff_range(args.repo, args.range)
    if hasattr(_quarvel, "get_raw_diff_text"):
        diff, redaction_count, redaction_rules = _quarvel.get_raw_diff_text(args.repo, args.range)
        out["redactions"] = {"count": redaction_count, "rules": redaction_rules}
        files = []
        for line in diff.splitlines():
            if line.startswith("+++ b/"):
                path = line[6:]
                entry = {"path": path}
                if hasattr(_quarvel, "get_language_for_file"):
                    entry["language"] = _quarvel.get_language_for_file(path)
                files.append(entry)
        out["changed_files"] = files
        if hasattr(_quarvel, "count_tokens"):
            out["diff_tokens"] = _quarvel.count_tokens(diff)
    json.dump(out, sys.stdout, indent=2, ensure_ascii=False, default=str)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
