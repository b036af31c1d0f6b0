// Empty: this package exists only to fetch a pinned source release.
