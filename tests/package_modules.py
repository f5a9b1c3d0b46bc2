"""The package's twelve extension modules, by the dotted names a host imports."""
MODULES = ["tollmark_mcp.cairn_coding." + n for n in ("codeoutline", "ctxcache", "ctxvault", "ctxseeker", "ctxfacade")]
MODULES += ["tollmark_mcp.cairn." + n for n in ("embedding", "blobvault", "embedvault", "foldermap", "embedtrial",
                                                  "kindprobe", "loadprobe")]
