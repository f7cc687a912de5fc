# Records the SHA-256 digest of a finished executable beside it (FILE + ".sha256"), which the
# service compares with its own image at start.
file(SHA256 "${FILE}" digest)
file(WRITE "${FILE}.sha256" "${digest}\n")
