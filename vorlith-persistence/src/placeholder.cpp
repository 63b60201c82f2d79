// profile storage lives here
