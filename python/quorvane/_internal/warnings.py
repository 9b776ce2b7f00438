"""Warning categories that the native module issues, looked up by name."""


class QuorvaneWarning(UserWarning):
    """Default category of Quorvane's warnings."""


class QuorvaneDTypeWarning(QuorvaneWarning):
    """Dtype promotion, casts on assignment and widened accumulators."""


class QuorvaneOverflowRiskWarning(QuorvaneWarning):
    """Integer results that may overflow their element type."""
