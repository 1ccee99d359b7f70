"""The one place of the version of the client and of the project's tools (CMake reads it too)."""

__version__ = "1.1.0"
