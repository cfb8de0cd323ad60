"""Development stand-in for the Lyrics worker package (standard library only)."""
