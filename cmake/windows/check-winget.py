#!/usr/bin/python3
"""Checks the winget manifest set that scripts/package wrote.

    cmake/windows/check-winget.py MANIFEST-DIR PACKAGE-DIR RELEASE-URL VERSION

Each manifest is checked against what the winget manifest format (1.6.0)
documents for its type: the fields it requires, the values they take, and
no field the format does not know. Then against the packages: each
installer is a zip of PACKAGE-DIR at RELEASE-URL followed by its name,
with that zip's SHA-256, the files it names as commands are in the zip, and
the package version is VERSION. Says on standard error what is wrong and
exits with 1; prints one line and exits with 0 when all holds.
"""
import hashlib
import os
import re
import sys
import zipfile

import yaml

MANIFEST_VERSION = re.compile(r"^(0|[1-9][0-9]{0,4})(\.(0|[1-9][0-9]{0,4})){2}$")
IDENTIFIER = re.compile(r'^[^.\s\\/:*?"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?"<>|\x01-\x1f]{1,32}){1,7}$')
VERSION = re.compile(r'^[^\\/:*?"<>|\x01-\x1f]{1,128}$')
LOCALE = re.compile(r"^([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*$")
URL = re.compile(r"^[Hh][Tt][Tt][Pp][Ss]?://.+$")
SHA256 = re.compile(r"^[A-Fa-f0-9]{64}$")
ARCHITECTURES = {"x86", "x64", "arm", "arm64", "neutral"}
INSTALLER_TYPES = {"msix", "msi", "appx", "exe", "zip", "inno", "nullsoft", "wix", "burn", "pwa", "portable"}
NESTED_TYPES = {"msix", "msi", "appx", "exe", "inno", "nullsoft", "wix", "burn", "portable"}

# The fields each manifest type requires, and all it knows (of those an
# installer entry may also hold, the installer manifest's root may too).
COMMON = {"PackageIdentifier", "PackageVersion", "ManifestType", "ManifestVersion"}
REQUIRED = {
    "version": COMMON | {"DefaultLocale"},
    "installer": COMMON | {"Installers"},
    "defaultLocale": COMMON | {"PackageLocale", "Publisher", "PackageName", "License", "ShortDescription"},
}
INSTALLER_FIELDS = {
    "InstallerLocale", "Platform", "MinimumOSVersion", "InstallerType", "NestedInstallerType",
    "NestedInstallerFiles", "Scope", "InstallModes", "InstallerSwitches", "InstallerSuccessCodes",
    "ExpectedReturnCodes", "UpgradeBehavior", "Commands", "Protocols", "FileExtensions", "Dependencies",
    "PackageFamilyName", "ProductCode", "Capabilities", "RestrictedCapabilities", "Markets",
    "InstallerAbortsTerminal", "ReleaseDate", "InstallLocationRequired", "RequireExplicitUpgrade",
    "DisplayInstallWarnings", "UnsupportedOSArchitectures", "UnsupportedArguments", "AppsAndFeaturesEntries",
    "ElevationRequirement", "InstallationMetadata", "DownloadCommandProhibited",
}
KNOWN = {
    "version": REQUIRED["version"],
    "installer": REQUIRED["installer"] | INSTALLER_FIELDS | {"Channel"},
    "defaultLocale": REQUIRED["defaultLocale"] | {
        "PublisherUrl", "PublisherSupportUrl", "PrivacyUrl", "Author", "PackageUrl", "LicenseUrl", "Copyright",
        "CopyrightUrl", "Description", "Moniker", "Tags", "Agreements", "ReleaseNotes", "ReleaseNotesUrl",
        "PurchaseUrl", "InstallationNotes", "Documentation", "Icons"},
}
ENTRY_KNOWN = INSTALLER_FIELDS | {"Architecture", "InstallerUrl", "InstallerSha256", "SignatureSha256"}
NESTED_FILE_KNOWN = {"RelativeFilePath", "PortableCommandAlias"}
LENGTHS = {"Publisher": (2, 256), "PackageName": (2, 256), "License": (3, 512),
           "ShortDescription": (3, 256), "Description": (3, 10000), "Moniker": (1, 40)}

problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def check_fields(where, mapping, required, known):
    for field in sorted(required - mapping.keys()):
        problem(where, f"no {field}, which the format requires")
    for field in sorted(mapping.keys() - known):
        problem(where, f"{field} is no field the format knows here")


def check_text(where, mapping, field, pattern=None):
    value = mapping.get(field)
    if value is None:
        return None
    if not isinstance(value, str):
        problem(where, f"{field} is {value!r}, not a text")
        return None
    if pattern is not None and not pattern.match(value):
        problem(where, f"{field} {value!r} is not of the form the format gives")
    low, high = LENGTHS.get(field, (1, 100000))
    if not low <= len(value) <= high:
        problem(where, f"{field} has {len(value)} characters, not {low} to {high}")
    return value


def check_installer(where, root, entry, packages, release_url, seen):
    check_fields(where, entry, {"Architecture", "InstallerUrl", "InstallerSha256"}, ENTRY_KNOWN)
    arch = entry.get("Architecture")
    if arch not in ARCHITECTURES:
        problem(where, f"Architecture {arch!r} is none of {sorted(ARCHITECTURES)}")
    if arch in seen:
        problem(where, f"a second installer for {arch}")
    seen.add(arch)
    kind = entry.get("InstallerType", root.get("InstallerType"))
    if kind not in INSTALLER_TYPES:
        problem(where, f"InstallerType {kind!r} is none the format knows")
    url = check_text(where, entry, "InstallerUrl", URL)
    sha = check_text(where, entry, "InstallerSha256", SHA256)
    if url and len(url) > 2048:
        problem(where, "InstallerUrl is longer than 2048 characters")
    nested_kind = entry.get("NestedInstallerType", root.get("NestedInstallerType"))
    nested = entry.get("NestedInstallerFiles", root.get("NestedInstallerFiles"))
    if kind == "zip":
        if nested_kind not in NESTED_TYPES:
            problem(where, f"a zip with NestedInstallerType {nested_kind!r}")
        if not isinstance(nested, list) or not nested:
            problem(where, "a zip without NestedInstallerFiles")
            nested = []
    # Against the package: the address, the checksum, the files.
    if not url or not url.startswith(release_url):
        problem(where, f"InstallerUrl {url!r} is not at {release_url}")
        return
    name = url[len(release_url):]
    path = os.path.join(packages, name)
    if "/" in name or not os.path.isfile(path):
        problem(where, f"InstallerUrl names {name!r}, which is no package")
        return
    with open(path, "rb") as package:
        digest = hashlib.sha256(package.read()).hexdigest()
    if sha and sha.lower() != digest:
        problem(where, f"InstallerSha256 {sha} is not {name}'s, {digest.upper()}")
    with zipfile.ZipFile(path) as archive:
        held = set(archive.namelist())
    aliases = []
    for number, item in enumerate(nested or []):
        item_where = f"{where}, nested file {number + 1}"
        if not isinstance(item, dict):
            problem(item_where, "not a mapping")
            continue
        check_fields(item_where, item, {"RelativeFilePath"}, NESTED_FILE_KNOWN)
        relative = check_text(item_where, item, "RelativeFilePath")
        if relative and relative.replace("\\", "/") not in held:
            problem(item_where, f"{relative} is not in {name}")
        alias = item.get("PortableCommandAlias")
        if alias is not None:
            if not isinstance(alias, str) or not 1 <= len(alias) <= 40:
                problem(item_where, f"PortableCommandAlias {alias!r} is not a text of 1 to 40 characters")
            aliases.append(alias)
    if nested_kind == "portable" and "tavrin" not in aliases:
        problem(where, "no command alias tavrin")


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    directory, packages, release_url, version = argv[1:]
    if not release_url.endswith("/"):
        release_url += "/"
    manifests = {}
    for name in sorted(os.listdir(directory)):
        where = name
        try:
            with open(os.path.join(directory, name), encoding="utf-8") as text:
                manifest = yaml.safe_load(text)
        except (OSError, UnicodeDecodeError, yaml.YAMLError) as error:
            problem(where, f"cannot be read as YAML: {error}")
            continue
        if not isinstance(manifest, dict):
            problem(where, "is not a mapping of fields")
            continue
        kind = manifest.get("ManifestType")
        if kind not in REQUIRED:
            problem(where, f"ManifestType {kind!r} is none of {sorted(REQUIRED)}")
            continue
        if kind in manifests:
            problem(where, f"a second {kind} manifest")
        manifests[kind] = manifest
        check_fields(where, manifest, REQUIRED[kind], KNOWN[kind])
        check_text(where, manifest, "PackageIdentifier", IDENTIFIER)
        check_text(where, manifest, "PackageVersion", VERSION)
        check_text(where, manifest, "ManifestVersion", MANIFEST_VERSION)
        for field in ("Publisher", "PackageName", "License", "ShortDescription", "Description", "Moniker"):
            check_text(where, manifest, field)
        if kind == "version":
            check_text(where, manifest, "DefaultLocale", LOCALE)
        if kind == "defaultLocale":
            check_text(where, manifest, "PackageLocale", LOCALE)
        if kind == "installer":
            installers = manifest.get("Installers")
            if not isinstance(installers, list) or not installers:
                problem(where, "Installers is no list of at least one installer")
                installers = []
            seen = set()
            for number, entry in enumerate(installers):
                entry_where = f"{where}, installer {number + 1}"
                if isinstance(entry, dict):
                    check_installer(entry_where, manifest, entry, packages, release_url, seen)
                else:
                    problem(entry_where, "not a mapping")
            if seen != {"x86", "x64"}:
                problem(where, f"installers for {sorted(a for a in seen if a)}, not for x86 and x64")
        # The file names winget's own repository gives the three.
        identifier = manifest.get("PackageIdentifier")
        expected = {"version": f"{identifier}.yaml", "installer": f"{identifier}.installer.yaml",
                    "defaultLocale": f"{identifier}.locale.{manifest.get('PackageLocale')}.yaml"}[kind]
        if name != expected:
            problem(where, f"a {kind} manifest is named {expected}")
    for kind in sorted(REQUIRED.keys() - manifests.keys()):
        problem(directory, f"no {kind} manifest")
    for field in ("PackageIdentifier", "PackageVersion", "ManifestVersion"):
        values = {str(m.get(field)) for m in manifests.values()}
        if len(values) > 1:
            problem(directory, f"the manifests give {field} as {sorted(values)}")
    if any(m.get("PackageVersion") != version for m in manifests.values()):
        problem(directory, f"the package version is not {version}")
    if "version" in manifests and "defaultLocale" in manifests and \
            manifests["version"].get("DefaultLocale") != manifests["defaultLocale"].get("PackageLocale"):
        problem(directory, "DefaultLocale is not the default-locale manifest's PackageLocale")
    for text in problems:
        print(f"winget: {text}", file=sys.stderr)
    if problems:
        return 1
    print(f"winget: {len(manifests)} manifests of version {version} hold what the format requires")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
