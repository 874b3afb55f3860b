@rem Registers a Windows task that ships the archives in D:\logs\archive every
@rem day at 00:10, after tulstore's task (tulstore-schtasks.cmd), with
@rem rclone.exe to an S3-compatible object store, under a prefix named after
@rem this computer.  rclone.exe is on the system Path beside zipnt.exe; its
@rem remote "store" is set up in C:\ProgramData\tulstore\rclone.conf (rclone
@rem config --config ..., readable by administrators only).  zipnt -c holds
@rem each archive as a reader does while rclone copies it, so each copy is a
@rem whole archive; rclone only reads here, and skips an unchanged archive
@rem (last year's).  Run from an administrator prompt; %% is a % in the task.
schtasks /create /tn tulstore-ship /sc daily /st 00:10 /ru SYSTEM /tr "cmd /c \"cd /d D:\logs\archive && for %%a in (tul*.zip) do zipnt -w 3600 -c %%a rclone --config C:\ProgramData\tulstore\rclone.conf copyto %%a store:tulstore-archives/%%COMPUTERNAME%%/%%a\""
