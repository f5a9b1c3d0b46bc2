"""What `pip install .` pulls in: the run-time requirements the package declares hold the versions
pinned for development, and the installed package carries them."""
import importlib.metadata
import pathlib
import tomllib

from packaging.requirements import Requirement

REPO = pathlib.Path(__file__).resolve().parents[2]


def declared():
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    return [Requirement(text) for text in project.get("dependencies", [])]


def pinned():
    pins = {}
    for line in (REPO / "requirements.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            requirement = Requirement(line)
            (pin,) = requirement.specifier
            assert pin.operator == "==", line
            pins[requirement.name] = (pin.version, requirement.extras)
    return pins


def test_the_run_time_requirements_hold_the_pinned_versions():
    requirements = {r.name: r for r in declared()}
    assert set(requirements) == {"numpy", "mcp"}
    pins = pinned()
    for name, requirement in requirements.items():
        version, extras = pins[name]
        assert requirement.specifier.contains(version), (str(requirement), version)
        assert requirement.extras == extras, (str(requirement), extras)
    assert requirements["mcp"].specifier.contains("1.99") and not requirements["mcp"].specifier.contains("2.0")


def test_the_installed_package_declares_them():
    installed = importlib.metadata.requires("tollmark_mcp") or []
    assert sorted(map(str, map(Requirement, installed))) == sorted(map(str, declared()))
