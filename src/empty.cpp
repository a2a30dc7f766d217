// Placeholder translation unit for targets whose sources live elsewhere.
