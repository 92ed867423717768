// Text forms of fields and fixed arrays (filled in with the bit-field codec).
