"""Test-only helpers built with TOLLMARK_TESTING."""
