"""Key-endpoint fixtures (filled in with the authentication tests)."""
