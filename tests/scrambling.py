"""Changes a caller may make to an answer it was handed: for the tests that an answer shares no list
or dict with what the package keeps."""


def scramble(value):
    """Changes every list and dict in `value`, at every depth."""
    if isinstance(value, list):
        for item in value:
            scramble(item)
        value.append("scrambled")
    elif isinstance(value, dict):
        for item in list(value.values()):
            scramble(item)
        value["scrambled"] = True
