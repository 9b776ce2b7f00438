"""Quorvane: High-performance Causal Set Theory library."""
