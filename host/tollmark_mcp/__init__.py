"""Native core of the tool server: the coding-context cache and the agent-memory store."""
