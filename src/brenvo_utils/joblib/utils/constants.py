"""Constants shared by the service's jobs and its security modules."""

#: The "sub_type" claim value that marks a service (non-human) identity.
SERVICE_ID = "ServiceId"
