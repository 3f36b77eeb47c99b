// Anchor source for the targets that build the shared precompiled headers.
