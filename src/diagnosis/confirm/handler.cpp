// Terminal confirmation and save-path prompts.
