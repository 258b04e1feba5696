/* A module that only carries the crypto helpers linked into it whole. */
int crypto_probe_module_marker(void);
int crypto_probe_module_marker(void) { return 1; }
