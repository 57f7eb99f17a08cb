#!/usr/bin/python3
"""finish-msi.py PACKAGE PACKAGECODE: completes a package that wixl built from
packaging/Zummer.wxs.

wixl writes neither component conditions nor the summary's "elevation not required" flag, and
gives every build a random PackageCode, so:
- components whose Id starts with PerUser are installed only for a per-user installation, those
  whose Id starts with PerMachine only for a per-machine one (the private property PerUser,
  which the package's own custom action sets);
- Word Count (the summary's source type) gets bit 8, "elevated privileges are not required":
  Windows then installs per user without asking for elevation. A per-machine installation still
  needs an elevated prompt, as every per-machine installation does;
- the PackageCode (the summary's revision number) is the one given, which scripts/package
  derives from the package's contents: the same files give the same package.
Uses msitools' own library (Debian's gir1.2-libmsi-1.0).
"""
import sys

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402

CONDITIONS = {"PerUser": "PerUser", "PerMachine": "NOT PerUser"}
NO_ELEVATION = 8
# libmsi names the summary's Word Count property (PID 15) SOURCE.
WORD_COUNT = Libmsi.Property.SOURCE


def main(path, package_code):
    db = Libmsi.Database.new(path, Libmsi.DbFlags.TRANSACT, None)
    query = Libmsi.Query.new(db, "SELECT `Component` FROM `Component`")
    query.execute(None)
    components = []
    while True:
        try:
            record = query.fetch()
        except Exception:  # libmsi ends the rows with an error
            break
        if record is None:
            break
        components.append(record.get_string(1))
    query.close()

    conditioned = 0
    for component in components:
        for prefix, condition in CONDITIONS.items():
            if component.startswith(prefix):
                update = Libmsi.Query.new(
                    db, "UPDATE `Component` SET `Condition` = '%s' WHERE `Component` = '%s'"
                    % (condition, component))
                update.execute(None)
                update.close()
                conditioned += 1
    if conditioned == 0:
        sys.exit("finish-msi: %s has no PerUser or PerMachine component" % path)

    summary = Libmsi.SummaryInfo.new(db, 20)
    summary.set_int(WORD_COUNT, summary.get_int(WORD_COUNT) | NO_ELEVATION)
    summary.set_string(Libmsi.Property.UUID, "{%s}" % package_code.strip("{}").upper())
    summary.persist()
    db.commit()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: finish-msi.py PACKAGE PACKAGECODE")
    main(sys.argv[1], sys.argv[2])
