# Libraries that single receiver modules need, kept in one place.
