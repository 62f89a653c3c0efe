"""Entanglement chart specifications."""
