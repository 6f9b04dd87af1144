"""Column-name stems of the columns the drift-model trainer adds to its training data.

Each generated column name is one of these stems, an underscore and the trainer's build id.
"""

#: Stem of the 0/1 drift label column (1 where the client model's prediction is correct).
DDM_LABEL_COLUMN = "ddm_label"

#: Stem of the column holding the gap between the two highest class probabilities.
PROBABILITY_DIFFERENCE = "probability_difference"
