def test_module_loads_with_its_own_name(native):
    assert native.LOADED_AS == "tollmark_mcp._testing._commoncheck"
    assert native.LOADED_FILE.endswith(".so")
