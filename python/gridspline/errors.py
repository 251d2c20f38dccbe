"""The exceptions and warnings of gridspline.

The compiled module raises these; they live in plain Python so that they pickle by name and can
be caught without importing the module first.
"""


class Stop(Exception):
    """A failed file operation of the record layer, the run-time stop the programs end with.

    ``number`` is the message number (29: file not found, 24: end of file during a read, 59: a
    free-form syntax error, 64: an input conversion error, ...), ``unit`` the unit the file was
    connected to and ``path`` its full path. ``str(stop)`` is the message line the programs
    print on standard error, "runerr: severe (29): file not found, unit 1, file /abs/path".
    """

    def __init__(self, number, unit, path, message=None):
        self.number = int(number)
        self.unit = int(unit)
        self.path = str(path)
        self.message = message if message is not None else (
            f"runerr: severe ({self.number}): unit {self.unit}, file {self.path}")
        super().__init__(self.number, self.unit, self.path, self.message)

    def __str__(self):
        return self.message

    @property
    def exit_status(self):
        """The exit status a program ends with after this stop."""
        return self.number & 0xFF


class KernelError(Exception):
    """A fatal or terminal condition of the spline kernel: nothing was built.

    ``kind`` and ``code`` number the condition as the kernel does; ``records`` are the lines
    the programs print on standard output for it.
    """

    def __init__(self, kind, code, records):
        self.kind = int(kind)
        self.code = int(code)
        self.records = list(records)
        super().__init__(self.kind, self.code, self.records)

    def __str__(self):
        return "\n".join(r for r in self.records if r.strip()) or (
            f"spline kernel error (kind {self.kind}, code {self.code})")


class KernelWarning(UserWarning):
    """A warning of the spline kernel; the operation went on and its result stands."""
