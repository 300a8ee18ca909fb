"""Validates quillbar-tool --json outputs against the schema.

usage: validate_json.py SCHEMA OUTPUT...
Each OUTPUT file holds what one run wrote on standard output.  Prints every
violation with the file it is in; exit status 1 when there is one.
"""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1], encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
bad = 0
for path in sys.argv[2:]:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for error in validator.iter_errors(document):
        bad += 1
        where = "/".join(str(p) for p in error.absolute_path)
        print(f"{path}: {where}: {error.message}")
sys.exit(1 if bad else 0)
