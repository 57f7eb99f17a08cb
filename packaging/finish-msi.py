#!/usr/bin/python3
"""finish-msi.py PACKAGE PACKAGECODE: completes a package that wixl built from
packaging/Zummer.wxs.

wixl writes neither component conditions nor the summary's "elevation not required" flag, has
no ComponentSearch, and gives every build a random PackageCode, so:
- components whose Id starts with PerUser are installed only for a per-user installation, those
  whose Id starts with PerMachine only for a per-machine one (the private property PerUser,
  which the package's own custom action sets);
- AppSearch finds an installed product's folders where Windows Installer's records of its
  components say they are: INSTALLEDFOLDER (INSTALLEDFOLDER32) is the folder that holds the key
  file of any component in INSTALLFOLDER (INSTALLFOLDER32), one CompLocator row for each, so
  that the folder is still found when some of the files are gone;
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
LOCATED = {"INSTALLFOLDER": "INSTALLEDFOLDER", "INSTALLFOLDER32": "INSTALLEDFOLDER32"}
LOCATOR_TYPE_FILE = 1  # CompLocator: the key path is a file; the search gives its folder
NO_ELEVATION = 8
# libmsi names the summary's Word Count property (PID 15) SOURCE.
WORD_COUNT = Libmsi.Property.SOURCE


def rows(db, sql, columns):
    query = Libmsi.Query.new(db, sql)
    query.execute(None)
    out = []
    while True:
        try:
            record = query.fetch()
        except Exception:  # libmsi ends the rows with an error
            break
        if record is None:
            break
        out.append(tuple(record.get_string(i + 1) for i in range(columns)))
    query.close()
    return out


def run(db, sql):
    query = Libmsi.Query.new(db, sql)
    query.execute(None)
    query.close()


def add_locators(db, components):
    files = {f for (f,) in rows(db, "SELECT `File` FROM `File`", 1)}
    run(db, "CREATE TABLE `CompLocator` (`Signature_` CHAR(72) NOT NULL, `ComponentId` CHAR(38) NOT NULL, "
            "`Type` SHORT PRIMARY KEY `Signature_`)")
    found = set()
    for component, guid, directory, key in components:
        prop = LOCATED.get(directory)
        if prop is None or key not in files:
            continue
        signature = "Located" + component
        run(db, "INSERT INTO `CompLocator` (`Signature_`, `ComponentId`, `Type`) VALUES ('%s', '%s', %d)"
            % (signature, guid, LOCATOR_TYPE_FILE))
        run(db, "INSERT INTO `AppSearch` (`Property`, `Signature_`) VALUES ('%s', '%s')" % (prop, signature))
        found.add(directory)
    if "INSTALLFOLDER" not in found:
        sys.exit("finish-msi: no component in INSTALLFOLDER has a file as its key path")


def main(path, package_code):
    db = Libmsi.Database.new(path, Libmsi.DbFlags.TRANSACT, None)
    components = rows(db, "SELECT `Component`, `ComponentId`, `Directory_`, `KeyPath` FROM `Component`", 4)
    add_locators(db, components)
    components = [c[0] for c in components]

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
